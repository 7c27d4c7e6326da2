# The stand-in runtime: python\python.exe is the studio fixture itself.
