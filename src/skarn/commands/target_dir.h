// Moving a --target installation from its staging home into the target
// folder. The staging home holds the files of every project of the run; each
// project moves in whole or not at all, its metadata folder last, so the
// target never shows a metadata folder whose files are not all in place.
#pragma once

#include <functional>
#include <string>

namespace skarn::commands {

// Moves one staged file, link or folder tree to a path that does not exist.
using TargetMover = std::function<void(const std::string& from, const std::string& to)>;

// Moves what a --target install staged in `target_temp_dir` into
// `target_dir`. Which project wrote which entry comes from the RECORD (or
// installed-files.txt) of its staged metadata folder; projects that share a
// staged folder are split file by file.
// - Without `upgrade`, a project any of whose entries already exists in the
//   target, or whose metadata folder of another version is there, stays out
//   entirely (with the "already exists" warnings).
// - With `upgrade`, an existing library entry is replaced whole, unless it is
//   a folder holding files another installed project's record claims; such a
//   folder, like an existing data-scheme folder (bin, include, share...), is
//   merged file by file with same-named files replaced. The project's
//   installed metadata folders are removed, and with them the files they list
//   that the new version does not replace: only plain files inside the
//   target, reached through no link, that no other installed project claims;
//   folders only when that leaves them empty, never a scheme folder. Links
//   are never replaced.
// - A failed move puts back everything of that project, its metadata folder
//   and the old version's removed files included.
// Entries no record claims move one by one, as projects of their own.
// InstallationError names the projects not installed, after every project was
// tried. `move` is the mover (tests replace it).
void _handle_target_dir(const std::string& target_dir, const std::string& target_temp_dir,
                        bool upgrade, const TargetMover& move = nullptr);

}  // namespace skarn::commands
