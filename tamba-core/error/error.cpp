#include "tamba-core/error/error.hpp"
