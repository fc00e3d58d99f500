#include "gateway/service.h"
