// The open-file limit, raised for the clients the options allow.
#include "riz/wdd/config/file_limit.h"

#include "riz/wdd/core/process_setup.h"

namespace riz::wdd {

bool FileLimit::start(EventLoop &) {
    raiseFileLimit(maxClients_);
    return true;
}

void FileLimit::reload(const Options &next, std::vector<std::string> *) {
    if (next.maxClients <= maxClients_) return;
    maxClients_ = next.maxClients;
    raiseFileLimit(maxClients_);
}

}  // namespace riz::wdd
