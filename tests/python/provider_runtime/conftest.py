import sys
from pathlib import Path

# The topic's helper modules sit next to its tests.
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


