// The positional vectors and status codes of layout_list.h as C++
// constants: settings::classOption::DO_IMPORTANCE is the position of
// doImportance in classRF's options, settings::classOption::count their
// number, and so on for every list.
#ifndef THORNBECK_SETTINGS_LAYOUTS_H
#define THORNBECK_SETTINGS_LAYOUTS_H

#include <cstdint>

#include "settings/layout_list.h"

namespace thornbeck::settings {

// An entry of the settings vector that the library is to decide.
inline constexpr std::int32_t kChoose = -1;

#define THORNBECK_LAYOUT_ENUM(NAME, position, rName, meaning) NAME = position,
#define THORNBECK_LAYOUT_COUNT(NAME, position, rName, meaning) +1

namespace classOption {
enum : int { THORNBECK_CLASS_OPTIONS(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_CLASS_OPTIONS(THORNBECK_LAYOUT_COUNT);
}  // namespace classOption
namespace impOption {
enum : int { THORNBECK_IMP_OPTIONS(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_IMP_OPTIONS(THORNBECK_LAYOUT_COUNT);
}  // namespace impOption
namespace keepOption {
enum : int { THORNBECK_KEEP_OPTIONS(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_KEEP_OPTIONS(THORNBECK_LAYOUT_COUNT);
}  // namespace keepOption
namespace growth {
enum : int { THORNBECK_GROWTH(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_GROWTH(THORNBECK_LAYOUT_COUNT);
}  // namespace growth
namespace info {
enum : int { THORNBECK_INFO(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_INFO(THORNBECK_LAYOUT_COUNT);
}  // namespace info
namespace setting {
enum : int { THORNBECK_SETTINGS_VECTOR(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_SETTINGS_VECTOR(THORNBECK_LAYOUT_COUNT);
}  // namespace setting
namespace memory {
enum : int { THORNBECK_MEMORY_VECTOR(THORNBECK_LAYOUT_ENUM) };
inline constexpr int count = 0 THORNBECK_MEMORY_VECTOR(THORNBECK_LAYOUT_COUNT);
}  // namespace memory
namespace forestKind {
enum : int { THORNBECK_FOREST_KINDS(THORNBECK_LAYOUT_ENUM) };
}  // namespace forestKind
namespace status {
enum : int { THORNBECK_STATUS_CODES(THORNBECK_LAYOUT_ENUM) };
}  // namespace status

#undef THORNBECK_LAYOUT_ENUM
#undef THORNBECK_LAYOUT_COUNT

}  // namespace thornbeck::settings

#endif
