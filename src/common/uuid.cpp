#include "common/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace postwick {
namespace {

// Random bytes come from the kernel a block at a time: every admission
// makes two UUIDs, and libuuid spends half a dozen system calls on each.
class randomBlock {
 public:
  // Fills out with 16 random bytes; false when the kernel gave none.
  bool Take(unsigned char (&out)[16]) {
    if (used_ + 16 > bytes_.size() && !refill()) return false;
    std::memcpy(out, bytes_.data() + used_, 16);
    used_ += 16;
    return true;
  }

 private:
  bool refill() {
    size_t got = 0;
    while (got < bytes_.size()) {
      ssize_t n = getrandom(bytes_.data() + got, bytes_.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
  }

  std::array<unsigned char, 4096> bytes_{};
  size_t used_ = bytes_.size();
};

}  // namespace

std::string NewUUID() {
  thread_local randomBlock block;
  uuid_t id;
  if (block.Take(id)) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace postwick
