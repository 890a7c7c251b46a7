function streams = find_streams(varargin)
% FIND_STREAMS  The streams visible from here, as a struct array of declarations.
%   streams = navo.find_streams()         every stream that answers within 1 s
%   streams = navo.find_streams(WAIT)     every stream that answers within WAIT seconds
%   streams = navo.find_streams(PROPERTY, VALUE)                 at least one, waiting for it
%   streams = navo.find_streams(PROPERTY, VALUE, MINIMUM, TIMEOUT)
% PROPERTY is 'name', 'type', 'source_id', 'hostname' or 'uid'. The search returns as soon
% as MINIMUM (1) streams matched, or when TIMEOUT seconds (forever) passed, with what it
% found (possibly none: a 1x0 struct). Each element has the fields name, type,
% channel_count, nominal_srate, channel_format, source_id, uid, hostname, created_at,
% version and desc (empty here: navo.Inlet's info() has the description). Pass one to
% navo.Inlet to receive it.
  switch nargin
    case 0
      streams = navo_mex('find', 1.0);
    case 1
      streams = navo_mex('find', varargin{1});
    case {2, 3, 4}
      minimum = 1;
      timeout = 32000000.0;
      if nargin >= 3, minimum = varargin{3}; end
      if nargin >= 4, timeout = varargin{4}; end
      % Asks in rounds (a quarter second, growing to a second), so that Ctrl-C (checked
      % between them) ends a long wait; a round that found too few is asked again.
      started = tic();
      round = 0.25;
      while true
        remaining = timeout - toc(started);
        streams = navo_mex('find', varargin{1}, varargin{2}, minimum, max(0, min(remaining, round)));
        if numel(streams) >= minimum || remaining <= round
          return;
        end
        round = min(2 * round, 1.0);
      end
    otherwise
      error('navo:argument', 'usage: navo.find_streams([WAIT]) or navo.find_streams(PROPERTY, VALUE[, MINIMUM[, TIMEOUT]])');
  end
end
