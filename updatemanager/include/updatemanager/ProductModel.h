#pragma once

#include "download/Downloader.h"
#include "install/Installer.h"
#include "updatemanager/ProductDescription.h"

#include <memory>

namespace Toravex::UpdateManager {

// One product's record. Copies share one downloader; the last share stops its download and
// ends its thread.
struct ProductModel
{
    // Starts the product's download worker, labelled with its name.
    explicit ProductModel(const ProductDescription& productDescription)
        : description(productDescription),
          downloader(std::make_shared<DownloaderBackgrounder>(productDescription.name))
    {
    }

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
};

}  // namespace Toravex::UpdateManager
