# Reflected coordinates by numpy.pad(mode='reflect'). argv: triples of axis length, first
# and last position. Prints, one line per triple, the index read at every position.
import sys

import numpy as np

args = [int(a) for a in sys.argv[1:]]
for n, first, last in zip(args[0::3], args[1::3], args[2::3]):
    reach = max(-first, last - (n - 1), 0)
    padded = np.pad(np.arange(n), reach, mode='reflect')
    print(' '.join(str(padded[i + reach]) for i in range(first, last + 1)))
