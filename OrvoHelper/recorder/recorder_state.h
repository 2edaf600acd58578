#pragma once
#include <string>

#include "protocol/errors.h"

namespace orvo {

struct RecorderState {
    enum class Case { error, idle, preparing, recording, paused, streaming, stopping };
    Case value = Case::idle;
    std::string errorMessage;  // only for Case::error, which nothing enters

    static RecorderState idle() { return {Case::idle, {}}; }
    bool is(Case c) const { return value == c; }
    bool operator==(Case c) const { return value == c; }
};

}  // namespace orvo
