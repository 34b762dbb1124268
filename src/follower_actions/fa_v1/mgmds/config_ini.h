// config.ini: the text form of the cluster configuration (config_virelo::IniFile)
// on a management host, at templates.ndb-config-target.
//
// Rendering writes a fixed layout: the [NDBD DEFAULT] section with its key
// lines, fixed comments and empty lines (lines 1-57), the empty [MYSQLD
// DEFAULT] and [NDB_MGMD DEFAULT] sections, [TCP DEFAULT], then one block per
// slot: for each management slot an empty line, "[NDB_MGMD]" and its key
// lines; two empty lines and five comment lines; per data-node slot an empty
// line, "[NDBD]" and its key lines; two empty lines and a comment; per
// MySQL-server slot "[MYSQLD]"; two empty lines and a comment; per API slot
// "[API]"; and a last empty line. A key line is "<Key>=<value>" when the value
// is present (a present 0 or false included) and an empty line when it is
// absent; integers are decimal, booleans "true"/"false", texts unchanged.
// Every line ends with one line feed. The Port of MySQL-server and API slots
// is never written.
//
// Reading maps the sections back by name with ReadIni (ini_reader.h): keys by
// member name, unknown keys ignored, a value that does not convert to its
// member's type, or lies outside its range, leaves the member absent.
//
// Pure functions apart from SaveIniFile, which writes the file; any thread
// may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "config_virelo/ini_file.h"

namespace merrow::mgmds {

// Fails with "config.ini value <Key> cannot hold a line break or NUL
// character" for the first text value holding CR, LF or NUL: it would add
// lines, and so settings, of its own to the file. A text value holding a
// blank followed by '#' or ';' fails with "config.ini value <Key> cannot hold
// \" #\" or \" ;\", which start a comment": the file would read back cut.
// A slot's node id outside 1 to 255 fails the same way ("nodeId <id> is
// outside 1 to 255").
base::Status CheckConfigIniText(const config_virelo::IniFile& file);

// The config.ini text of `file`.
std::string RenderConfigIni(const config_virelo::IniFile& file);

// The IniFile that config.ini text describes. Fails with "failed to read file:
// <reason>" when the text is not INI. "error getting section <NAME>: ..." is
// logged at debug for a slot section that does not occur.
base::Result<config_virelo::IniFile> ParseConfigIniText(const base::LoggerPtr& log, std::string_view text);

// Checks, renders and writes `file` to templates.ndb-config-target. The text
// goes to a new file beside the target that is renamed over it, so a reader
// never sees a partial file and a failure leaves the old one whole; an
// existing file keeps its mode and owner, a new one gets mode 0644. Fails with
// "failed to write file '<path>'; reason: ...".
base::Status SaveIniFile(const base::LoggerPtr& log, const config_virelo::IniFile& file);

}  // namespace merrow::mgmds
