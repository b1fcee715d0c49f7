#include "internal/vm/progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/platform/utf8.h"

namespace tesk::vm {
namespace {

// Enough of the serial log's end for its last lines.
constexpr size_t kSerialTail = 4096;
constexpr int64_t kSilentAfter = 10;
constexpr size_t kDefaultColumns = 80;

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// `line` without escape sequences (ESC [ ... final byte, and ESC with one
// more character), control characters and bytes that are not UTF-8.
std::string cleanLine(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      ++i;
      if (i < line.size() && line[i] == '[') {
        ++i;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      }
      if (i < line.size()) ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = platform::DecodeUTF8(line.substr(i), &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (!isControl(cp)) out.append(line.substr(i, n));
    i += n;
  }
  // Blanks at either end show nothing.
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// The first `columns` code points of `text`.
std::string cut(std::string text, size_t columns) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < columns; ++n) {
    size_t len = platform::DecodeUTF8(std::string_view(text).substr(i));
    i += len == 0 ? 1 : len;
  }
  text.resize(i);
  return text;
}

}  // namespace

std::string LastSerialLine(std::string_view tail) {
  // A console rewrites a line after a carriage return: both end a line here.
  size_t end = tail.size();
  while (end > 0) {
    size_t start = tail.find_last_of("\r\n", end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string line = cleanLine(tail.substr(from, end - from));
    if (!line.empty()) return line;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return "";
}

std::string ProgressText(int64_t seconds, std::string_view serialLine, bool serialEmpty,
                         std::string_view accel, size_t columns) {
  std::string text = fmt::format("Waiting for the VM: {} s", seconds);
  if (serialEmpty && accel == "kvm" && seconds >= kSilentAfter) {
    text +=
        " | the guest has printed nothing; on a host whose KVM cannot run it, set accel = "
        "\"tcg\" in tesk.toml";
  } else if (!serialLine.empty()) {
    text += " | ";
    text += serialLine;
  }
  return cut(std::move(text), columns > 1 ? columns - 1 : 1);
}

BootProgress::BootProgress(std::string serialLog, std::string accel, bool show,
                           platform::Clock& clock)
    : serialLog_(std::move(serialLog)),
      accel_(std::move(accel)),
      show_(show),
      clock_(&clock),
      start_(clock.Now()) {}

BootProgress::~BootProgress() { Erase(); }

void BootProgress::Tick() {
  if (!show_) return;
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - start_).count();
  if (second == lastSecond_) return;
  lastSecond_ = second;
  auto tail = platform::ReadFileTail(serialLog_, kSerialTail);
  const bool empty = !tail || tail->empty();
  const int cols = platform::TerminalColumns(STDERR_FILENO);
  const std::string text = ProgressText(second, tail ? LastSerialLine(*tail) : "", empty, accel_,
                                        cols > 0 ? static_cast<size_t>(cols) : kDefaultColumns);
  // Back to the start of the line, the text, the rest of the old line cleared.
  logging::Err("\r" + text + "\x1b[K");
  drawn_ = true;
}

void BootProgress::Erase() {
  if (!drawn_) return;
  logging::Err("\r\x1b[K");
  drawn_ = false;
}

}  // namespace tesk::vm
