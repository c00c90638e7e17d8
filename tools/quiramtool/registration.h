// The command-line form of the table commands (commands.h): their names,
// arguments and options, registered with the parser as command_line.h
// shows. verify, repair and upgrade register themselves beside their code.
#pragma once

#include "tools/quiramtool/command_line.h"

namespace quiram::tool {

// Registers create, insert, update, delete, dump, get, count, info, schema,
// list and delete-table.
void RegisterTableCommands(CLI::App& app, TCommandList& commands);

}  // namespace quiram::tool
