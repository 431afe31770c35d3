// The one place the installer asks for install folders.
//
// The interpreter's version picks the back-end: from 3.10 on the sysconfig
// back-end answers alone, which is the case of the embedded interpreter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skarn/locations/base.h"
#include "skarn/models/scheme.h"

namespace skarn::locations {

// The scheme of one installation. The install command passes `home` for a
// --target staging folder, `prefix`, `root`, `user` and `isolated` from its
// options; callers that need no headers folder pass the empty name.
models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args = {});

// The default scripts folder.
std::string get_bin_prefix();

// The scripts folder of the per-user scheme. Throws UserInstallationInvalid.
std::string get_bin_user();

// The default pure and platform library folders.
std::string get_purelib();
std::string get_platlib();

// The library folders of an installation under `prefix`: one entry when the
// pure and platform folders are the same text, else purelib then platlib.
std::vector<std::string> get_prefixed_libs(std::string_view prefix);

}  // namespace skarn::locations
