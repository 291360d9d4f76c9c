#pragma once

#include "platform/y/y.hpp"
