// personal-bridge: the desktop application's companion for personal sources.
#include "personal-bridge/bridge_entry.hpp"

int main(int argc, char** argv) { return personal_bridge::runEntry(argc, argv); }
