#include "tamba-base/error.hpp"
