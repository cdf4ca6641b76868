#pragma once
// SHA-256 of data handed over in pieces, as release records name their files.
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hexadecimal digits, the
  // form a release record carries; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel
