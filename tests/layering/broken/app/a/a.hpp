#pragma once

#include "app/b/b.hpp"
