// The built-in backends, registered in their fixed order: Bazaar, Git,
// Mercurial, Subversion. The order matters: editables written as "name:..."
// try the names in registration order, and the refusal message of unknown
// schemes lists every backend's schemes in it.
#include "skarn/vcs/bazaar.h"
#include "skarn/vcs/git.h"
#include "skarn/vcs/mercurial.h"
#include "skarn/vcs/subversion.h"
#include "skarn/vcs/versioncontrol.h"

namespace skarn::vcs {

void register_builtin_backends(VcsSupport& registry) {
  registry.register_<Bazaar>();
  registry.register_<Git>();
  registry.register_<Mercurial>();
  registry.register_<Subversion>();
}

}  // namespace skarn::vcs
