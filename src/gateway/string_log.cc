#include "gateway/string_log.h"
