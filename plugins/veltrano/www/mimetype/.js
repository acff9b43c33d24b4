text/javascript
