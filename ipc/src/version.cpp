#include "ambrix_ipc/version.hpp"
