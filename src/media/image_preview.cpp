#include "media/image_preview.hpp"

#include "core/errors.hpp"

namespace image_preview {

void run_stdio() { throw errors::fixed_message("image previews unavailable in this build"); }

}  // namespace image_preview
