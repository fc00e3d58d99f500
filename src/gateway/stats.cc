#include "gateway/stats.h"
