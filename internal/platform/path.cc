/*
 * Works on path text alone: CleanPath splits at slashes and keeps the surviving elements on a
 * stack, and JoinPath and DirName pass their results through it.
 */
#include "internal/platform/path.h"

#include <vector>

namespace tesk::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", the second has nothing to remove
      // and stays. In a rooted path it is dropped, so "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) result = ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  auto it = elems.begin();
  while (it != elems.end() && it->empty()) ++it;
  if (it == elems.end()) return "";
  // Starting from an empty element would put a slash first and make a relative path absolute.
  std::string joined(*it);
  for (++it; it != elems.end(); ++it) {
    joined += '/';
    joined += *it;
  }
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace tesk::platform
