/*
 * Replaces the icons inside an executable file. The existing icon resources are listed first, with
 * the file loaded as data and released again; then a single resource update deletes them, adds the
 * frames as icons numbered from 1, and adds the group directory that refers to those numbers.
 * Nothing reaches the file until the final EndUpdateResourceW, and a failed addition discards the
 * whole update.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/exe_icon.h"
#include "platform/system.h"

namespace ov {
namespace {

constexpr WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
constexpr WORD kUsEnglish = 1033;
constexpr WORD kGroupId = 1;
constexpr int kHighestCleared = 32;

// A resource's name (a number or a text) and one language it exists in.
struct Listed {
  // Deleting a resource takes its exact name and language, so each pair found becomes an entry of
  // its own.
  ULONG_PTR id = 0;  // a number, when `name` is empty
  std::wstring name;
  WORD language = 0;
  // For a text name the pointer leads into this object, so it is valid only while the entry stays
  // in place.
  const wchar_t* key() const { return name.empty() ? MAKEINTRESOURCEW(id) : name.c_str(); }
};

struct Listing {
  const wchar_t* type;
  std::vector<Listed> found;
};

BOOL CALLBACK on_language(HMODULE, LPCWSTR, LPCWSTR name, WORD language, LONG_PTR param) {
  auto* listing = reinterpret_cast<Listing*>(param);
  Listed item;
  // The name parameter is either a small number in pointer form or a real string. The string is
  // copied because the module is freed before the entries are used.
  if (IS_INTRESOURCE(name)) {
    item.id = reinterpret_cast<ULONG_PTR>(name);
  } else {
    item.name = name;
  }
  item.language = language;
  listing->found.push_back(std::move(item));
  return TRUE;
}

// Windows lists names and languages separately, so each name starts a second enumeration, and
// param carries the same Listing through both. Returning TRUE keeps the enumeration going.
BOOL CALLBACK on_name(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  ::EnumResourceLanguagesW(module, type, name, on_language, param);
  return TRUE;
}

// The executable's RT_GROUP_ICON and RT_ICON resources, every name and language.
void list_icons(const std::filesystem::path& exe, Listing& groups, Listing& icons) {
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return;
  ::EnumResourceNamesW(module, RT_GROUP_ICON, on_name, reinterpret_cast<LONG_PTR>(&groups));
  ::EnumResourceNamesW(module, RT_ICON, on_name, reinterpret_cast<LONG_PTR>(&icons));
  ::FreeLibrary(module);
}

// Resource data is little-endian, low byte first: 0x0409 is stored as 09 04.
void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// The group directory: a header, then one 14-byte entry per frame naming its icon.
std::vector<unsigned char> group_directory(const std::vector<IconFrame>& frames) {
  std::vector<unsigned char> out;
  // The header is three 16-bit values: a reserved zero, type 1 for icons, and the frame count. Two
  // frames make 6 + 2 * 14 = 34 bytes.
  put_u16(out, 0);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(frames.size()));
  for (size_t k = 0; k < frames.size(); ++k) {
    const auto& f = frames[k];
    out.push_back(f.width);
    out.push_back(f.height);
    out.push_back(f.color_count);
    out.push_back(0);
    put_u16(out, f.planes);
    put_u16(out, f.bit_count);
    put_u32(out, static_cast<std::uint32_t>(f.data.size()));
    // The id must equal the one replace_exe_icons gives the same frame's RT_ICON: frame 0 is icon
    // 1.
    put_u16(out, static_cast<std::uint16_t>(k + 1));
  }
  return out;
}

}  // namespace

Status replace_exe_icons(const std::filesystem::path& exe, const std::vector<IconFrame>& frames) {
  Listing groups{RT_GROUP_ICON, {}}, icons{RT_ICON, {}};
  list_icons(exe, groups, icons);
  // The new group takes the language the old one had: a group 1 added in
  // another language would sit beside it, and the system might keep showing it.
  const WORD language = groups.found.empty() ? kNeutral : groups.found.front().language;

  HANDLE update = ::BeginUpdateResourceW(exe.c_str(), FALSE);
  if (update == nullptr) return fail("BeginUpdateResource failed for " + path_text_lossy(exe));
  // Results of the deletions are ignored, as an entry that isn't there is no obstacle. They come
  // before the additions because both can use the same ids and language.
  for (const auto* listing : {&groups, &icons}) {
    for (const auto& item : listing->found)
      ::UpdateResourceW(update, listing->type, item.key(), item.language, nullptr, 0);
  }
  // Ids 1 to 32 are also cleared in two common languages, which works even when the listing found
  // nothing because the file couldn't be loaded.
  for (WORD lang : {kNeutral, kUsEnglish}) {
    for (const wchar_t* type : {RT_GROUP_ICON, RT_ICON}) {
      for (int n = 1; n <= kHighestCleared; ++n)
        ::UpdateResourceW(update, type, MAKEINTRESOURCEW(n), lang, nullptr, 0);
    }
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    // The update call takes a non-const pointer, hence the cast below.
    auto& data = frames[k].data;
    if (!::UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(k + 1), language,
                           const_cast<unsigned char*>(data.data()),
                           static_cast<DWORD>(data.size()))) {
      ::EndUpdateResourceW(update, TRUE);
      return fail("UpdateResource RT_ICON failed");
    }
  }
  auto directory = group_directory(frames);
  if (!::UpdateResourceW(update, RT_GROUP_ICON, MAKEINTRESOURCEW(kGroupId), language,
                         directory.data(), static_cast<DWORD>(directory.size()))) {
    ::EndUpdateResourceW(update, TRUE);
    return fail("UpdateResource RT_GROUP_ICON failed");
  }
  if (!::EndUpdateResourceW(update, FALSE)) return fail("EndUpdateResource failed");
  return {};
}

}  // namespace ov
