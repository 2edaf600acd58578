#include "control/input_buffer_handler.h"

#include <cstdint>
#include <string>

#include "platform/log.h"

namespace orvo {
namespace {

bool isWhitespace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at i (valid UTF-8 assumed) and returns its length.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char c = s[i];
    if (c < 0x80) { cp = c; return 1; }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    cp = c & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return len;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string_view trimUnicodeWhitespace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp;
        size_t len = decodeAt(s, begin, cp);
        if (!isWhitespace(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        uint32_t cp;
        decodeAt(s, start, cp);
        if (!isWhitespace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

void InputBufferHandler::append(std::string_view bytes) {
    MutexLock lock(queue_);
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const size_t upTo = nl == std::string_view::npos ? bytes.size() : nl;
        if (discarding_) {
            discarded_ += upTo;
        } else if (buffer_.size() - completeEnd_ + upTo > kMaxLineBytes) {
            discarded_ = buffer_.size() - completeEnd_ + upTo;
            discarding_ = true;
            buffer_.resize(completeEnd_);
        } else {
            buffer_.append(bytes.substr(0, nl == std::string_view::npos ? upTo : upTo + 1));
            if (nl != std::string_view::npos) completeEnd_ = buffer_.size();
        }
        if (nl == std::string_view::npos) return;
        if (discarding_) {
            recorderLog().info("Dropped an input line longer than " + std::to_string(kMaxLineBytes) + " bytes (" +
                               std::to_string(discarded_) + " bytes)");
            discarding_ = false;
            discarded_ = 0;
        }
        bytes.remove_prefix(nl + 1);
    }
}

void InputBufferHandler::processCompleteLines(const std::function<void(const std::string&)>& handler) {
    MutexLock lock(queue_);
    const std::string_view complete = std::string_view(buffer_).substr(0, completeEnd_);
    size_t start = 0;
    while (start < complete.size()) {
        const size_t nl = complete.find('\n', start);  // there is one: every complete line ends with it
        std::string_view line = complete.substr(start, nl - start);
        start = nl + 1;
        if (!isValidUTF8(line)) {
            recorderLog().info("Dropped an input line that is not valid UTF-8 (" + std::to_string(line.size()) +
                               " bytes)");
            continue;
        }
        std::string_view piece = trimUnicodeWhitespace(line);
        if (!piece.empty()) handler(std::string(piece));
    }
    buffer_.erase(0, completeEnd_);
    completeEnd_ = 0;
}

}  // namespace orvo
