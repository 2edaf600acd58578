#pragma once
#include <memory>

#include "platform/platform.h"
#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

std::shared_ptr<Platform> makeSyntheticPlatform(Scene scene);

}  // namespace orvo::synthetic
