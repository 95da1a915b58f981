// The one rename that never replaces an entry.
#pragma once

namespace msgshift {

// Renames `from` in `from_dir` to `to` in `to_dir` unless `to` exists:
// renameat2 with RENAME_NOREPLACE, or, where a file system refuses the
// flag, a link under the new name (which refuses a name in use too) and
// then the old name removed, if it still holds that entry (another program
// may have put its own file there, or taken the name, meanwhile); a link
// whose old name cannot be removed is undone. 0, or the errno of the
// failure (EEXIST when `to` is in use).
int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace msgshift
