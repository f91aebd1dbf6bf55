// The shared local folders of the cloud drive as the settings record keeps them, and the naming
// rules shares and storages share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/config.h"

namespace settings {

// Records a folder as shared in `config` (the caller saves): refuses a text that is not UTF-8
// ("UTF-8이 아닌 이름은 공유할 수 없습니다: {}"), cleans the text (White_Space at both
// ends, then double quotes at both ends), requires an existing folder ("'{}' 폴더가 없습니다"),
// makes a relative text absolute against the working folder (lexically normalised; an absolute
// text stays as cleaned), reuses a share whose path names the same folder by the system's rule
// of names (core::same_path_text: on Windows letter case and the forms of one path are one
// folder), else appends a share named after the folder. Gives the share's name.
core::Result<std::string> share_folder(Config& config, std::string_view folder, bool read_only);

// Whether a share is served now: its path is absolute (a relative one, stored by an older version,
// would mean another folder in every process) and names an existing folder, links followed.
bool share_is_served(const ShareConf& share);

// The names of the served shares, in list order.
std::vector<std::string> collect_share_names(const Config& config);

// Drops '"', '*', '/', ':', '<', '>', '?', '\', '|' and every character below U+0020.
std::string drop_invalid_name_chars(std::string_view name);
// A display name safe as a folder name: invalid characters dropped, trimmed, no trailing dots, a
// leading run of '@' replaced by "저장소 ", and "저장소" for an empty result.
std::string sanitize_storage_name(std::string_view name);
// The cleaned name, numbered " (2)", " (3)", ... while a taken name equals it (ASCII case ignored).
std::string unique_storage_name(std::string_view name, const std::vector<std::string>& taken);

}  // namespace settings
