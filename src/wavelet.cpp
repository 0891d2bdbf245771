// wavelet: under construction
