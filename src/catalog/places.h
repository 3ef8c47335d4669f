// Where the catalog and its settings live: the catalog in the user's cache
// folder (it is only a cache, rebuilt when lost), the watched folders in the
// configuration folder (so that a lost catalog is rebuilt from them).
#pragma once

#include <string>
#include <vector>

namespace sbx::catalog {

// $XDG_CACHE_HOME/sonabox/catalog.sqlite, else ~/.cache/sonabox/catalog.sqlite.
std::string catalog_file();
// $XDG_CONFIG_HOME/sonabox/catalog-folders, else ~/.config/sonabox/catalog-folders.
std::string folders_file();

// Makes the folder that holds path, and those above it, as the user's own.
bool make_folder_of(const std::string& path);

// The watched folders, one absolute path a line. A missing file is no folder.
std::vector<std::string> load_folders(const std::string& file);
// Written whole beside the file and then given its name.
bool save_folders(const std::string& file, const std::vector<std::string>& folders);

// path made absolute and tidied ("." and ".." parts and doubled slashes gone),
// without following links; relative paths start at the current folder.
std::string absolute_path(const std::string& path);
// path lies inside folder (or is it).
bool lies_in(const std::string& path, const std::string& folder);

}  // namespace sbx::catalog
