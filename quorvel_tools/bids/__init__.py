"""quorvel bids: the series of a BIDS dataset corrected into BIDS derivatives. The dataset is indexed and the work
planned in the main process (app, dataset, plan); each series is one unit of work (series), run by worker
processes on this machine (local) or on a Dask cluster (cluster)."""
