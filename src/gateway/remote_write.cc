#include "gateway/remote_write.h"
