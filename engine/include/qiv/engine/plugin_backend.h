// Opening a plug-in's backend module on first use.
//
// A plug-in whose implementation pulls in a large library (a media framework,
// a keyring client) is split in two: the plug-in library the launcher links
// only registers a stand-in, and the backend module beside it, which links
// the large library, is opened when the stand-in is first asked to do real
// work. A start that never uses the plug-in never maps that library.
//
// Main loop only.
#pragma once

namespace qiv::engine {

// The address of `symbol` in the shared object `fileName` lying in the same
// folder as the loaded object that holds `anchor` (any function or object of
// the calling plug-in). The module is opened once per process and never
// closed: what it returns stays callable for the life of the process.
// nullptr when the module cannot be opened or lacks the symbol; that is
// reported once per call with g_warning naming the file and the loader's
// message.
void* openBackendModuleSymbol(const void* anchor, const char* fileName, const char* symbol);

}  // namespace qiv::engine
