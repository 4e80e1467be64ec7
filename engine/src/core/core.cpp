#include "engine/src/core/core.hpp"
