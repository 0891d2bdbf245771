// wavelet: placeholder interface, filled in by the wavelet stage work.
#pragma once
