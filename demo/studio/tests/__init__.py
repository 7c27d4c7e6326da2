import os
import sys

# The studio's package lives in app/, as it does in the runtime.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "app"))
