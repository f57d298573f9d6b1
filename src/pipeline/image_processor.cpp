// Judges from its path whether an image is worth sending on.
#include "pipeline/image_processor.hpp"

#include <array>
#include <string>

namespace kestrane {
namespace {

// Judges an image by its lower-cased path alone, without opening it: configured directories are
// tried first, then these words, which match anywhere in the path, then two file endings.
constexpr std::array<std::string_view, 11> kDecorativeWords{
    "logo", "icon", "favicon", "avatar", "badge", "button", "banner", "hero", "background",
    "wallpaper", "decoration"};

// Separators on both sides make the name match a whole directory: "icons" is found in
// "/app/icons/a.png" but not in "/app/my_icons/a.png".
bool contains_between(std::string_view path, char separator, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle += separator;
  needle += name;
  needle += separator;
  return path.find(needle) != std::string_view::npos;
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view path) const {
  for (const std::string& dir : config_.ignored_directories) {
    if (contains_between(path, '/', dir) || contains_between(path, '\\', dir)) return true;
  }
  for (std::string_view word : kDecorativeWords) {
    if (path.find(word) != std::string_view::npos) return true;
  }
  return path.ends_with(".ico") || path.ends_with(".svg");
}

}  // namespace kestrane
