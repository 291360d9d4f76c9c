#include "app/c/c.hpp"

#include "app/a/a.hpp"
