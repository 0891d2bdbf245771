from typing import Literal, Optional, final

import numpy as np
import numpy.typing as npt

__all__ = ["QuillaretCompressionOptions", "compress_signal", "decompress_signal"]

@final
class QuillaretCompressionOptions:
    def __new__(
        cls,
        method: Literal["cdf53", "cdf97", "db4", "sym4"] = "cdf97",
        scale: int = 11,
        cutoff: Literal["low", "medium", "high"] = "low",
        coder: Optional[Literal["auto", "deflate", "arans"]] = None,
    ) -> QuillaretCompressionOptions: ...

def compress_signal(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    options: Optional[QuillaretCompressionOptions] = None,
) -> bytes:
    """Compress a 1-D float32 **or** float64 NumPy array into Quillaret `bytes`.

    float64 input is downcast to float32 before compression (the codec works in
    f32 internally and always reconstructs f32 on decompress).
    """

def decompress_signal(data: bytes) -> npt.NDArray[np.float32]:
    """Decompress a Quillaret bytes object into a 1-D float32 NumPy array."""
