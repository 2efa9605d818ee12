#pragma once
// The one web context that every window of the application shares: its data folder (so all
// windows see the same local storage, kept across runs) and the app's own scheme, which serves
// the embedded user interface.
#include <span>

#include <webkit2/webkit2.h>

#include "app/shell/assets.h"

namespace corvex::shell {

// A new context (full reference) serving `assets` under corvex://app/. `assets` must outlive it.
WebKitWebContext* create_app_web_context(std::span<const EmbeddedAsset> assets);

}  // namespace corvex::shell
