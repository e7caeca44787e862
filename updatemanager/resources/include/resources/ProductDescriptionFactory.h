#pragma once

#include "updatemanager/ProductDescription.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Toravex::UpdateManager {

class ProductDescriptionFactory
{
public:
    virtual ~ProductDescriptionFactory() = default;

    // Fills `description` from a resource's product properties. False when "product_sku"
    // differs from `sku` (description untouched) or a required member is missing (the property
    // tree's error text goes to standard output; fields set so far keep their values).
    virtual bool Create(const std::string& sku, std::string localVersion,
                        const boost::property_tree::ptree& properties, ProductDescription& description);
};

}  // namespace Toravex::UpdateManager
