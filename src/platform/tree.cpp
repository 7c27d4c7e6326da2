/*
 * Rewrites absolute Windows paths into the extended-length form and repeats a tree operation while
 * it fails as in use. The path is split into root and rest; the rest goes through
 * resolved_components, which yields views into the caller's text, and joined builds the owned
 * result from them. The retry loop shares nothing with the path code: it needs only a step, a
 * cancellation and a time budget.
 */
#include "platform/tree.h"

#include <algorithm>
#include <vector>

namespace ov {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_absolute(std::wstring_view p) {
  if (p.size() < 3 || p[1] != L':' || !is_separator(p[2])) return false;
  return (p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z');
}

// The components after the root, with "." dropped and ".." taking one back
// (never above the root, as the system resolves it).
std::vector<std::wstring_view> resolved_components(std::wstring_view rest) {
  std::vector<std::wstring_view> parts;
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), is_separator) - rest.begin();
    const std::wstring_view part = rest.substr(0, static_cast<std::size_t>(end));
    // The last component has no separator after it, so end + 1 would pass the end of the text; the
    // minimum stops there.
    rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(end) + 1));
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

std::wstring joined(std::wstring root, const std::vector<std::wstring_view>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) root += L'\\';
    root += parts[i];
  }
  return root;
}

}  // namespace

std::wstring extended_length_path(std::wstring_view path) {
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
    return std::wstring(path);
  }
  if (is_drive_absolute(path)) {
    std::wstring root = L"\\\\?\\";
    root += path.substr(0, 2);
    root += L'\\';
    // For example, C:/a/./b/../c has the rest a/./b/../c, which resolves to a and c, giving
    // \\?\C:\a\c.
    return joined(std::move(root), resolved_components(path.substr(3)));
  }
  if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1])) {
    // \\server\share: the share is part of the root, never left by "..".
    std::wstring_view rest = path.substr(2);
    std::wstring root = L"\\\\?\\UNC";
    for (int part = 0; part < 2; ++part) {
      const auto end = std::find_if(rest.begin(), rest.end(), is_separator) - rest.begin();
      // An empty server or share, as in \\server alone, leaves no complete root, so the path comes
      // back as it was.
      if (end == 0) return std::wstring(path);
      root += L'\\';
      root += rest.substr(0, static_cast<std::size_t>(end));
      rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(end) + 1));
    }
    return joined(root + L'\\', resolved_components(rest));
  }
  return std::wstring(path);
}

TreeOutcome retry_while_in_use(const std::function<TreeOutcome()>& step, const Cancellation& cancel,
                               std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // The step runs before any check, so it runs once even with a zero budget or a cancellation
    // raised beforehand.
    TreeOutcome outcome = step();
    if (outcome || !outcome.error().in_use || cancel.cancelled()) return outcome;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return outcome;
    // The pause is cut to the time left: with 30 ms remaining it sleeps 30 ms, not 100, and then
    // tries a last time.
    if (pause_unless_cancelled(cancel, std::min(kInUsePause, left))) return outcome;
  }
}

}  // namespace ov
