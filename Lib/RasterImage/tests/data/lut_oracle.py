# Tone-curve tables by numpy.polyfit (degree 2) through the scaled black, mid and white
# points. argv: groups of black mid white strength type; prints one table per line.
import sys

import numpy as np

args = sys.argv[1:]
for k in range(0, len(args), 5):
    black, mid, white, s = (float(a) for a in args[k:k + 4])
    n = 255 if args[k + 4] == '1' else 65535
    c, d, a = (mid - 0.5) * s + 0.5, black * s, (white - 1.0) * s + 1.0
    coef = np.polyfit([d, c, a], [0.0, 0.5, 1.0], 2)
    y = np.clip(np.polyval(coef, np.arange(n + 1) / n), 0.0, 1.0)
    print(' '.join(str(int(n * v)) for v in y))
