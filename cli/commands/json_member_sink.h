#pragma once
// Where a JsonMemberStream hands the values of the members it picks out.
#include <cstddef>
#include <string_view>

namespace kel::cli {

class IJsonMemberSink {
 public:
  virtual ~IJsonMemberSink() = default;
  // The next bytes of the value of the member at index (its place in the stream's name list).
  virtual void append(size_t index, std::string_view bytes) = 0;
  // The member's value so far is void (an object that never closed): forget what was appended.
  virtual void discard(size_t index) = 0;
};

}  // namespace kel::cli
