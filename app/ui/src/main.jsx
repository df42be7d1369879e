// Start-up: the language is fixed when texts.js loads; the whole interface renders into #app.
import { render } from 'preact';
import { App } from './app.jsx';
import './style.css';

render(<App />, document.getElementById('app'));
