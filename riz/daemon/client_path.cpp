#include "riz/daemon/client_path.h"

#include <cstring>

#include "riz/daemon/derurodaz.h"

namespace riz {
namespace {

constexpr char kPrefix[] = WATCHDOG_CLIENT_SOCKET_PREFIX "_";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
// "-2147483648" twice and the '_' between them.
static_assert(kPrefixLen + 11 + 1 + 11 + 1 <= kClientPathRoom, "room for the longest path");

// Writes `value` as "%d" would at `out`; returns the characters written.
size_t writeDecimal(int32_t value, char *out) {
    char digits[10];
    size_t n = 0;
    // Works on the magnitude as unsigned, so INT32_MIN has one.
    uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    size_t written = 0;
    if (value < 0) out[written++] = '-';
    while (n > 0)
        out[written++] = digits[--n];
    return written;
}

// Reads a canonical signed 32-bit decimal: what "%d" prints, nothing else.
bool readDecimal(const char *p, size_t len, int32_t *out) {
    if (len == 0) return false;
    const bool negative = p[0] == '-';
    size_t i = negative ? 1 : 0;
    if (i == len || len - i > 10) return false;
    if (p[i] == '0' && (len - i > 1 || negative)) return false;
    int64_t value = 0;
    for (; i < len; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

size_t formatClientPath(int32_t pid, uint32_t tid, char *buf, size_t bufSize) noexcept {
    if (bufSize < kClientPathRoom) return 0;
    std::memcpy(buf, kPrefix, kPrefixLen);
    size_t len = kPrefixLen;
    len += writeDecimal(pid, buf + len);
    buf[len++] = '_';
    len += writeDecimal(static_cast<int32_t>(tid), buf + len);
    buf[len] = '\0';
    return len;
}

bool parseClientPath(const char *path, size_t len, int32_t *pid, uint32_t *tid) noexcept {
    if (len <= kPrefixLen || std::memcmp(path, kPrefix, kPrefixLen) != 0) return false;
    const char *ids = path + kPrefixLen;
    const size_t idsLen = len - kPrefixLen;
    // A pid never carries an '_', so the first one separates the two.
    const void *sep = std::memchr(ids, '_', idsLen);
    if (sep == nullptr) return false;
    const size_t pidLen = static_cast<size_t>(static_cast<const char *>(sep) - ids);
    int32_t p, t;
    if (!readDecimal(ids, pidLen, &p) || !readDecimal(ids + pidLen + 1, idsLen - pidLen - 1, &t))
        return false;
    *pid = p;
    *tid = static_cast<uint32_t>(t);
    return true;
}

}  // namespace riz
