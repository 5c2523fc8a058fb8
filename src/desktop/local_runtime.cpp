/*
 * Attests the programs a worker on this host may run: it finds an ffmpeg and ffprobe pair, hashes
 * both, and writes them to a JSON record in a private directory beside the worker's database.
 * attest_host runs the whole sequence through runtime::blocking and turns a failure into an empty
 * RuntimeTrust. attest makes the directory and a fresh nonce, run_helper_searching writes the
 * record, and read_record accepts it only with that nonce, a recent time and files that still
 * match their hashes. A record may also carry a PostgreSQL certificate and an nvidia-smi tool,
 * which read_record checks as well.
 */
#include "desktop/local_runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/text.hpp"

namespace local_runtime {
namespace {

constexpr std::size_t kHashChunk = 65536;
constexpr std::size_t kMaxNameCharacters = 253;
constexpr std::string_view kStale = "stale host assets record";
constexpr std::string_view kCertificatePath = "invalid certificate path";
constexpr std::string_view kCertificateChanged = "local certificate changed";
constexpr std::string_view kInvalidCertificate = "invalid local certificate";
constexpr std::string_view kToolAttestation = "invalid local tool attestation";
constexpr std::string_view kNvidiaAttestation = "invalid local NVIDIA tool attestation";
constexpr std::string_view kUntrustedAsset = "untrusted local asset owner or permissions";

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// The last component, or "" for a path without one.
std::string last_component(const std::filesystem::path& path) {
  const std::vector<std::string> components = text::path_components(path.native());
  return components.empty() ? std::string() : components.back();
}

bool is_digest_text(std::string_view text) {
  return codec::is_hex(text, 64, codec::HexLetters::kEitherCase);
}

// --- Certificates ---

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
// PEM_read_bio allocates these three buffers and the caller must free them. The destructor does so
// on each way out, including a refusal; copying is off because two owners would free the same
// memory twice.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemParts() = default;
  PemParts(const PemParts&) = delete;
  PemParts& operator=(const PemParts&) = delete;
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The first PEM block of `pem`, whatever its label, decoded as one DER certificate. The library's
// certificate reader would pass over blocks of other labels; the first block is the one that
// counts here.
std::unique_ptr<X509, X509Free> first_certificate(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as a request to measure the
  // string, so a larger size must not reach the cast. The BIO reads pem in place, without a copy.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) refuse(kInvalidCertificate);
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) refuse(kInvalidCertificate);
  PemParts block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
    refuse(kInvalidCertificate);
  }
  // d2i_X509 moves cursor past what it decoded, so it gets a copy of block.data, which is still
  // needed for freeing. Stopping short of the end means bytes follow the certificate, and that is
  // refused too.
  const unsigned char* cursor = block.data;
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, block.length));
  if (!certificate || cursor != block.data + block.length) refuse(kInvalidCertificate);
  return certificate;
}

std::optional<std::int64_t> unix_time(const ASN1_TIME* time) {
  struct tm broken {};
  // ASN1_TIME_to_tm converts the current time when given null, so null is turned away first.
  // timegm reads the fields as UTC, whatever the local time zone.
  if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&broken));
}

// Wildcards fail here because "*" is outside the accepted set: "*.local" is refused and "db.local"
// passes. An embedded zero byte fails for the same reason.
bool plain_dns_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameCharacters) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> address_text(const ASN1_OCTET_STRING* address) {
  const int length = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (length == 4 && ::inet_ntop(AF_INET, bytes, buffer, sizeof buffer) != nullptr) return buffer;
  if (length == 16 && ::inet_ntop(AF_INET6, bytes, buffer, sizeof buffer) != nullptr) {
    return buffer;
  }
  return std::nullopt;
}

// --- Files ---

security::File open_regular(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open of a FIFO
  // without a writer from hanging. Neither shows that the file is regular; asset_digest checks
  // that on the open descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw errors::last_os_error();
  return security::File(fd);
}

void check_record_tool(const Tool& tool, std::string_view name) {
  if (last_component(tool.path) != name) refuse(kToolAttestation);
  if (!security::path_within(tool.path, "/usr/bin") &&
      !security::path_within(tool.path, "/usr/local") &&
      !security::path_within(tool.path, "/opt/homebrew")) {
    refuse(kToolAttestation);
  }
  if (!is_digest_text(tool.sha256)) refuse(kToolAttestation);
  if (asset_digest(tool.path, kMaxToolBytes) != tool.sha256) refuse("local tool changed");
}

// The certificate is tied down from three sides: its file name carries the digest, its bytes must
// hash to that digest, and the name read from it must be the recorded server name.
void check_postgres(const std::filesystem::path& directory, const PostgresTrust& postgres,
                    const std::optional<std::string>& ca_sha256, const timekeeping::Clock& clock) {
  if (!ca_sha256) refuse("certificate hash required");
  // The digest becomes part of a file name next, so its form is checked first: 64 hex digits can
  // hold no "/" or "..".
  if (!is_digest_text(*ca_sha256)) refuse(kCertificatePath);
  if (!security::same_path(postgres.ca_file, directory / ("postgres-" + *ca_sha256 + ".pem"))) {
    refuse(kCertificatePath);
  }
  security::private_file(postgres.ca_file).close();
  if (asset_digest(postgres.ca_file, kMaxCertificateBytes) != *ca_sha256) {
    refuse(kCertificateChanged);
  }
  const std::string pem = security::read_at_most(open_regular(postgres.ca_file),
                                                 static_cast<std::size_t>(kMaxCertificateBytes));
  if (certificate_name(pem, clock) != postgres.server_name) refuse(kCertificateChanged);
}

// Checks one resolved tool path of a search candidate and hashes it.
Tool local_tool(const std::filesystem::path& resolved, const SearchPaths& search) {
  bool trusted = false;
  for (const std::filesystem::path& prefix : search.trusted_prefixes) {
    trusted = trusted || security::path_within(resolved, prefix);
  }
  if (!trusted) refuse("unsupported local tool path");
  if (!resolved.is_absolute() || !security::same_path(security::canonical(resolved), resolved)) {
    refuse("canonical local asset required");
  }
  const struct stat status = security::link_status(resolved);
  // A second hard link would be another name for the same file, possibly outside the directories
  // checked below. 0111 asks for at least one execute bit: 0644 fails, 0755 passes.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || (status.st_mode & 0111) == 0) {
    refuse("invalid local asset");
  }
  // Whoever may write the file or any directory above it could swap the tool after hashing.
  std::filesystem::path entry = resolved;
  // For "/usr/bin/ffmpeg" this visits the file, "/usr/bin", "/usr" and "/". Write permission for
  // group or others is refused (0775 & 022 is 020, 0755 & 022 is 0), and so is an owner other than
  // root or the effective user.
  for (;;) {
    const struct stat above = security::link_status(entry);
    if (S_ISLNK(above.st_mode) || (above.st_mode & 022) != 0 ||
        (above.st_uid != 0 && above.st_uid != ::geteuid())) {
      refuse(kUntrustedAsset);
    }
    const std::filesystem::path parent = security::parent_directory(entry);
    if (parent.empty() || parent == entry) break;
    entry = parent;
  }
  return Tool{resolved, asset_digest(resolved, kMaxToolBytes)};
}

// Takes the first candidate, in order, in which both tools pass, so the pair never mixes two
// candidates. Links are resolved first, so local_tool judges the real file.
std::optional<AttestedTools> search_tools(const SearchPaths& search) {
  for (const std::filesystem::path& candidate : search.candidates) {
    try {
      const std::filesystem::path ffmpeg = security::canonical(candidate / "ffmpeg");
      const std::filesystem::path ffprobe = security::canonical(candidate / "ffprobe");
      AttestedTools pair;
      pair.ffmpeg = local_tool(ffmpeg, search);
      pair.ffprobe = local_tool(ffprobe, search);
      return pair;
    } catch (const std::exception&) {
      // This candidate holds no trustworthy pair; the next one may.
    }
  }
  return std::nullopt;
}

// Replaces "host-assets.json" in `directory` whole with `text`.
void write_record(const std::filesystem::path& directory, std::string_view text) {
  private_directory(directory);
  const std::filesystem::path target = directory / kRecordName;
  security::TemporaryFile temporary = security::create_temporary(directory, ".tmp");
  const std::filesystem::path temporary_path = temporary.path;
  // The temporary file has to be removed by hand when a step in this block fails. A target that
  // already exists must pass as a private file before it may be replaced.
  try {
    if (::fchmod(temporary.file.fd(), 0600) != 0) throw errors::last_os_error();
    security::write_all(temporary.file, text);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) security::private_file(target).close();
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
  // Flushes, renames, and removes the temporary file itself when that fails.
  security::persist_private(std::move(temporary), target, true);
  security::sync_directory(directory);
}

RuntimeTrust attest(const std::filesystem::path& worker_database, const SearchPaths& search) {
  const std::filesystem::path runtime = runtime_directory(worker_database);
  const std::filesystem::path parent = security::parent_directory(runtime);
  struct stat status {};
  if (parent.empty() || ::lstat(parent.c_str(), &status) != 0) {
    refuse("worker state parent required");
  }
  private_directory(parent);
  if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) throw errors::last_os_error();
  private_directory(runtime);
  // A new nonce for each attestation makes read_record refuse a record left by an earlier one,
  // even a recent one.
  const codec::Uuid nonce = codec::parse_uuid(codec::new_uuid_v4());
  run_helper_searching(runtime, nonce, search);
  return read_record(runtime, nonce);
}

// Without a trusted pair search_tools gives nullopt and attest can still succeed. The catch covers
// the other failures, such as a directory that is not private, and drops the reason.
RuntimeTrust attest_or_empty(const std::filesystem::path& worker_database,
                             const SearchPaths& search) {
  try {
    return attest(worker_database, search);
  } catch (const std::exception&) {
    return RuntimeTrust();
  }
}

}  // namespace

void json_encode(std::string& out, const RuntimeTrust& trust) {
  out += "{\"postgres\":";
  json::append_text(out, trust.postgres);
  out += ",\"tools\":";
  json::append_text(out, trust.tools);
  if (trust.nvidia_smi) {
    out += ",\"nvidia_smi\":";
    json::append_text(out, *trust.nvidia_smi);
  }
  out += '}';
}

RuntimeTrust read_record(const std::filesystem::path& directory, const codec::Uuid& nonce,
                         const timekeeping::Clock& clock) {
  security::File file = security::private_file(directory / kRecordName);
  if (file.size() > kMaxRecordBytes) refuse("host assets record too large");
  const std::string text =
      security::read_at_most(file, static_cast<std::size_t>(kMaxRecordBytes) + 1);
  file.close();
  Record record = json::from_text<Record>(text);

  // A nonce that is no UUID fails as the UUID reader does, like any other field of a wrong form.
  const bool expected = codec::parse_uuid(record.nonce) == nonce;
  if (record.schema != 1 || !expected) refuse(kStale);
  const std::int64_t now_signed = clock.now_unix();
  // A clock before 1970 would wrap to a huge unsigned value, so it counts as 0.
  const std::uint64_t now = now_signed > 0 ? static_cast<std::uint64_t>(now_signed) : 0;
  // A record may be dated ahead of the clock by up to kMaxRecordLead. With now 100 and an allowed
  // created of 105, the plain difference would wrap, so the age is taken as 0.
  if (record.created > now + kMaxRecordLead) refuse(kStale);
  const std::uint64_t age = now > record.created ? now - record.created : 0;
  if (age > static_cast<std::uint64_t>(kMaxRecordAge)) refuse(kStale);

  const RuntimeTrust& trust = record.trust;
  if (trust.postgres) check_postgres(directory, *trust.postgres, record.ca_sha256, clock);
  if (trust.tools) {
    check_record_tool(trust.tools->ffmpeg, "ffmpeg");
    check_record_tool(trust.tools->ffprobe, "ffprobe");
  }
  if (trust.nvidia_smi) verify_nvidia_smi(*trust.nvidia_smi);
  return std::move(record.trust);
}

std::string asset_digest(const std::filesystem::path& path, std::uint64_t limit) {
  // Type and size are read from the open descriptor, so they belong to the very file that is
  // hashed. A file of exactly limit bytes is accepted.
  const security::File file = open_regular(path);
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) throw errors::last_os_error();
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit) {
    refuse("local asset must be a bounded regular file");
  }
  crypto::Sha256 hash;
  std::vector<std::uint8_t> chunk(kHashChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(file.fd(), chunk.data(), chunk.size());
    if (count < 0) throw errors::last_os_error();
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    // Counts what was really read, since a file can grow after the size check above.
    if (total > limit) refuse("local asset exceeds limit");
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
  }
  return codec::hex_digest(hash.finish());
}

std::string certificate_name(std::string_view pem, const timekeeping::Clock& clock) {
  const std::unique_ptr<X509, X509Free> certificate = first_certificate(pem);
  const std::int64_t now = clock.now_unix();
  const std::optional<std::int64_t> not_before = unix_time(X509_get0_notBefore(certificate.get()));
  const std::optional<std::int64_t> not_after = unix_time(X509_get0_notAfter(certificate.get()));
  if (!not_before || !not_after || now < *not_before || now > *not_after) {
    refuse("local certificate is not currently valid");
  }

  // The search starts at -1, before the first extension. Searching again from index finds a second
  // one, which is refused because it would leave open which names count.
  const int index = X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, -1);
  if (index < 0) refuse("local certificate has no SAN");
  if (X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, index) >= 0) {
    refuse("certificate carries more than one subject alternative name extension");
  }
  const std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(certificate.get(), index))));
  if (!names) refuse("certificate subject alternative names cannot be decoded");

  const int count = sk_GENERAL_NAME_num(names.get());
  // DNS names come before addresses whatever their order in the certificate: for an address,
  // "*.local" and "db.local" the result is "db.local". Addresses are tried only in the second
  // loop, when no DNS name is plain.
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const std::string_view dns(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
        static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    if (plain_dns_name(dns)) return std::string(dns);
  }
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_IPADD) continue;
    if (std::optional<std::string> address = address_text(name->d.iPAddress)) return *address;
  }
  refuse("local certificate has no supported SAN");
}

void verify_nvidia_smi(const Tool& tool) {
  if (!tool.path.is_absolute()) refuse(kNvidiaAttestation);
  if (!security::same_path(security::canonical(tool.path), tool.path)) refuse(kNvidiaAttestation);
  // The path must be what one of these two fixed links resolves to right now. A tool at
  // "/usr/lib/x/nvidia-smi" passes this step if "/usr/bin/nvidia-smi" leads there. A path under
  // "/usr/local" is inside both prefixes, so both links are tried.
  const std::pair<std::string_view, std::string_view> places[] = {
      {"/usr/bin/nvidia-smi", "/usr"}, {"/usr/local/bin/nvidia-smi", "/usr/local"}};
  bool placed = false;
  for (const auto& [link, prefix] : places) {
    if (!security::path_within(tool.path, prefix)) continue;
    // The error_code form makes a missing link count as no match instead of throwing.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(link, error);
    placed = placed || (!error && security::same_path(target, tool.path));
  }
  if (!placed) refuse(kNvidiaAttestation);
  if (!is_digest_text(tool.sha256)) refuse(kNvidiaAttestation);
  if (asset_digest(tool.path, kMaxToolBytes) != tool.sha256) refuse("local NVIDIA tool changed");
}

void private_directory(const std::filesystem::path& path) {
  if (!path.is_absolute()) refuse("absolute private directory required");
  const struct stat status = security::link_status(path);
  if (!S_ISDIR(status.st_mode)) refuse("private directory required");
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    refuse("private account directory required");
  }
  // The status above describes the last component alone; this comparison also refuses a path with
  // a link higher up.
  if (!security::same_path(security::canonical(path), path))
    refuse("canonical private directory required");
}

void run_helper(const std::filesystem::path& directory, const codec::Uuid& nonce) {
  run_helper_searching(directory, nonce, SearchPaths{});
}

// Writes a record that read_record can match by the same nonce. Both the directory and its parent
// must be private already; neither is created here.
void run_helper_searching(const std::filesystem::path& directory, const codec::Uuid& nonce,
                          const SearchPaths& search) {
  private_directory(directory);
  const std::filesystem::path parent = security::parent_directory(directory);
  struct stat status {};
  if (parent.empty() || ::lstat(parent.c_str(), &status) != 0) refuse("private parent required");
  private_directory(parent);

  Record record;
  record.schema = 1;
  record.nonce = codec::to_string(nonce);
  const std::int64_t now = timekeeping::system_clock().now_unix();
  record.created = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  record.trust.tools = search_tools(search);
  write_record(directory, json::to_text(record));
}

std::filesystem::path runtime_directory(const std::filesystem::path& worker_database) {
  // "worker.sqlite3" becomes "worker.runtime" in the same directory.
  return std::filesystem::path(worker_database).replace_extension("runtime");
}

boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path worker_database) {
  const SearchPaths search;
  // The lambda holds the path and the search by reference. Both live in the coroutine frame, the
  // path because it is a by-value parameter, so they stay valid while the coroutine waits.
  auto attest = [&worker_database, &search] { return attest_or_empty(worker_database, search); };
  co_return co_await runtime::blocking(attest);
}

boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path worker_database,
                                                 SearchPaths search) {
  auto attest = [&worker_database, &search] { return attest_or_empty(worker_database, search); };
  co_return co_await runtime::blocking(attest);
}

}  // namespace local_runtime
