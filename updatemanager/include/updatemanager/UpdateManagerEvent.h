#pragma once

#include <string>

namespace Toravex::UpdateManager {

// A product was added, its status changed, it is in "install complete", or its installation finished.
struct ProductChangedEvent
{
    std::string sku;
};

// An update of the product list has been applied.
struct ProductListChangedEvent
{
};

// A download is running (progress 0..1, complete false), or has completed and been verified
// (progress 100, complete true).
struct DownloadProgressEvent
{
    std::string sku;
    double progress = 0.0;
    bool complete = false;
};

}  // namespace Toravex::UpdateManager
