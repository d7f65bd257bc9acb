// The daemon's open-file limit as a module: raised at the start for
// --max-clients (a pidfd per watched process, and the sockets), and again
// by a reload that allows more clients; never lowered.
#ifndef RIZ_WDD_FILE_LIMIT_H
#define RIZ_WDD_FILE_LIMIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "riz/wdd/config/options.h"
#include "riz/wdd/core/module.h"

namespace riz::wdd {

class FileLimit final : public Module {
public:
    explicit FileLimit(const Options &options) : maxClients_(options.maxClients) {}

    const char *name() const noexcept override { return "open-file limit"; }
    bool start(EventLoop &loop) override;
    void reload(const Options &next, std::vector<std::string> *left) override;

private:
    uint32_t maxClients_;  // the most the limit was raised for
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_FILE_LIMIT_H
