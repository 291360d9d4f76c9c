#pragma once

#include "app/c/c.hpp"
#include "core/x/x.hpp"
