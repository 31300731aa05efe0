/*
 * Gathers the envelope's options from the application object, or hands out a copy of the override
 * while one is set; one mutex guards the override for both functions.
 */
#include "backend/EnvelopeOptions.h"

#include <memory>
#include <mutex>

#include "app/ServerApp.h"
#include "shell/settings/ServerCfg.h"

namespace {
std::mutex g_overrideMutex;
std::unique_ptr<EnvelopeOptions> g_override;
}  // namespace

EnvelopeOptions EnvelopeOptions::FromApp()
{
    {
        // The lock ends with this block, so the application object is not called while it is held.
        std::lock_guard<std::mutex> lk(g_overrideMutex);
        if (g_override)
            return *g_override;
    }
    ServerApp& app = ServerApp::GetInstance();
    EnvelopeOptions opts;
    opts.localconfig = app.GetSettings().localconfig();
    opts.saveconfig = app.GetSettings().saveconfig();
    opts.folder = app.GetModuleFolder();
    opts.key = GetMessageKey();
    return opts;
}

void EnvelopeOptions::SetOverrideForTest(const EnvelopeOptions* opts)
{
    std::lock_guard<std::mutex> lk(g_overrideMutex);
    if (opts)
        g_override = std::make_unique<EnvelopeOptions>(*opts);
    else
        g_override.reset();
}
