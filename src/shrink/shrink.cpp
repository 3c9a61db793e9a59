#include "shrink/shrink.h"
