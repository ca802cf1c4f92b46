// ITK's threads for this process. ITK's default pool of worker threads is never taken down: at
// exit ITK clears the pool's globals while a worker that has not yet run may still read them,
// and the process dies during exit. Every program calls UseItkPlatformThreads first in main,
// before any ITK object exists, so that filters start their threads per run and join them.
#pragma once

void UseItkPlatformThreads();
