// What the entry asks of the host product it ships in.
#pragma once

namespace skarn::entry {

class Host {
 public:
  virtual ~Host() = default;
  // True when the process runs as the self-contained executable.
  [[nodiscard]] virtual bool is_frozen_env() const = 0;
};

// The host as the built executable sees it: always the self-contained form,
// since the executable only exists as that bundle.
class ExecutableHost final : public Host {
 public:
  bool is_frozen_env() const override { return true; }
};

}  // namespace skarn::entry
