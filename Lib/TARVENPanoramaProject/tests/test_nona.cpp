// nona oracle (to come)
#include <gtest/gtest.h>
